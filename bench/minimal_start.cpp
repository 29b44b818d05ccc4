// The least a process costs: a static program that does nothing, started, run and reaped
// the same way as phonsort. One term of the worst case's bound.
int main()
{
    return 0;
}
